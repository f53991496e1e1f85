// Begins kernel transactions, shows their identifiers, and commits one and rolls the other back.
import org.corvane.txf.KTM32;
import org.corvane.txf.TxFileTransaction;

public final class TransactionDemo {
    public static void main(String[] args) throws Exception {
        System.out.println("kernel transactions offered: " + KTM32.canTransaction());

        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            System.out.println("began transaction " + tx.id());
            tx.commit();
            System.out.println("committed transaction " + tx.id());
        }

        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            System.out.println("began transaction " + tx.id());
            tx.rollback();
            System.out.println("rolled back transaction " + tx.id());
        }

        // Closing without an outcome rolls the transaction back.
        TxFileTransaction tx = TxFileTransaction.begin();
        String id = tx.id();
        tx.close();
        System.out.println("closed transaction " + id + " without committing: rolled back");
    }
}
